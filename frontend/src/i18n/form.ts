export type EnglishForm = string | { one: string; other: string };
