// Written by tools/answergen from the API's answer records (src/api/answers);
// do not edit. Regenerate with: ninja -C build/test answers_ts

// Answers many routes give
export interface Status {
  status: string;
}
