import { Pending } from "../Pending";

export default function PlatformWorkers() {
  return <Pending name="PlatformWorkers" />;
}
