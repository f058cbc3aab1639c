import { Pending } from "../Pending";

export default function AssetDetail() {
  return <Pending name="AssetDetail" />;
}
