// The Windows repair page: only the shared header and the texts in the chosen language.
import { markUsable, startPage } from './sivo-foundations.js';

const $ = (id) => document.querySelector(`[data-testid="${id}"]`);

startPage({
  header: $('page-header'),
  main: $('fix-windows'),
  gate: $('sign-in'),
  needsSignIn: false,
  onSignedIn: markUsable,
});
