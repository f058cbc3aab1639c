import { Unavailable } from "../../features/unavailable/Unavailable";

export default function Billing() {
  return <Unavailable title="Billing" />;
}
