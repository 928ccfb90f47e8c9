// English forms of the database tool's texts, keyed by the Chinese text passed to t().
import type { EnglishForm } from '../../i18n/form';

export const DATABASE_ENGLISH: Readonly<Record<string, EnglishForm>> = {
};
