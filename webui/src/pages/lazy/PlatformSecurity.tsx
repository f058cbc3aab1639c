import { Pending } from "../Pending";

export default function PlatformSecurity() {
  return <Pending name="PlatformSecurity" />;
}
