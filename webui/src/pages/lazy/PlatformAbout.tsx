import { Pending } from "../Pending";

export default function PlatformAbout() {
  return <Pending name="PlatformAbout" />;
}
