import { Pending } from "../Pending";

export default function PlatformReports() {
  return <Pending name="PlatformReports" />;
}
