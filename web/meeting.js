// The meeting view (section #view-meeting); views.js shows it and raises VIEW_EVENT when it does.
import { VIEW_EVENT } from './views.js';

document.addEventListener(VIEW_EVENT, () => {});
