import { Pending } from "../Pending";

export default function Takedowns() {
  return <Pending name="Takedowns" />;
}
