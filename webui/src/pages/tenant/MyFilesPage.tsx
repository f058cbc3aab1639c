import { Unavailable } from "../../features/unavailable/Unavailable";

export function MyFilesPage() {
  return <Unavailable title="My Files" />;
}
