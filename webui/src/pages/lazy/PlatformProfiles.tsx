import { Pending } from "../Pending";

export default function PlatformProfiles() {
  return <Pending name="PlatformProfiles" />;
}
