import { Pending } from "../Pending";

export default function PlatformAudit() {
  return <Pending name="PlatformAudit" />;
}
