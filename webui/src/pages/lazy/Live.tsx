export { default } from "../../features/live/LivePage";
