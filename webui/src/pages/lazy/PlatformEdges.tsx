import { Pending } from "../Pending";

export default function PlatformEdges() {
  return <Pending name="PlatformEdges" />;
}
