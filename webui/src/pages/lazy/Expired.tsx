import { Pending } from "../Pending";

export default function Expired() {
  return <Pending name="Expired" />;
}
