import { Pending } from "../Pending";

export default function Webhooks() {
  return <Pending name="Webhooks" />;
}
