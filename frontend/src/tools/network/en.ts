// English forms of the network capture tool's texts, keyed by the Chinese text passed to t().
import type { EnglishForm } from '../../i18n/form';

export const NETWORK_ENGLISH: Readonly<Record<string, EnglishForm>> = {
};
