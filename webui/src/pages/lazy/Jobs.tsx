import { Pending } from "../Pending";

export default function Jobs() {
  return <Pending name="Jobs" />;
}
