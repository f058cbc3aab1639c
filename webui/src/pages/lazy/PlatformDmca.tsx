import { Pending } from "../Pending";

export default function PlatformDmca() {
  return <Pending name="PlatformDmca" />;
}
