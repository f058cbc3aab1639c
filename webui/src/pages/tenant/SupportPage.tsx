import { Pending } from "../Pending";

export function SupportPage() {
  return <Pending name="SupportPage" />;
}
