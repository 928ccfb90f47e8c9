// Component tests: findBy… and waitFor wait up to 10 s, since a loaded two-core machine may take
// seconds to load a tool page's module the first time.
import { configure } from '@testing-library/dom';

configure({ asyncUtilTimeout: 10_000 });
