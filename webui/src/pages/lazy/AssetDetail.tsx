export { default } from "../../features/assets/AssetDetailPage";
