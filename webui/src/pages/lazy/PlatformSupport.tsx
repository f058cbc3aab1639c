import { Pending } from "../Pending";

export default function PlatformSupport() {
  return <Pending name="PlatformSupport" />;
}
