import { Unavailable } from "../../features/unavailable/Unavailable";

export default function Expired() {
  return <Unavailable title="Expired files" />;
}
