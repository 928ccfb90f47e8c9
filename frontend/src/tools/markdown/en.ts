// English forms of the Markdown tool's texts, keyed by the Chinese text passed to t().
import type { EnglishForm } from '../../i18n/form';

export const MARKDOWN_ENGLISH: Readonly<Record<string, EnglishForm>> = {
};
