// English forms of the update notice and settings's texts, keyed by the Chinese text passed to t().
import type { EnglishForm } from '../i18n/form';

export const UPDATE_ENGLISH: Readonly<Record<string, EnglishForm>> = {
};
