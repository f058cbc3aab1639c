export { default } from "../../features/takedowns/TakedownsPage";
