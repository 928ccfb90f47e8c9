// English forms of the API tool's texts, keyed by the Chinese text passed to t().
import type { EnglishForm } from '../../i18n/form';

export const API_ENGLISH: Readonly<Record<string, EnglishForm>> = {
};
