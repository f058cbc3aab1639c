import { Pending } from "../Pending";

export default function Audit() {
  return <Pending name="Audit" />;
}
