export { default } from "../../features/jobs/JobsPage";
