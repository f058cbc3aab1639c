import { Pending } from "../Pending";

export default function Live() {
  return <Pending name="Live" />;
}
