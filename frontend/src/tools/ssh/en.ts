// English forms of the SSH tool's texts, keyed by the Chinese text passed to t().
import type { EnglishForm } from '../../i18n/form';

export const SSH_ENGLISH: Readonly<Record<string, EnglishForm>> = {
};
