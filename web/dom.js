// Small DOM helpers shared by the views. Text always goes in as textContent or a text node,
// never as markup.

export const $ = (id) => document.getElementById(id);

// Builds an element: attrs "class", "text" and "dataset" are set as such, "on" maps event names
// to listeners, a non-text value of one of the element's properties (checked, hidden) is set as
// that property, others as attributes (true: present and empty; null, undefined, false: left
// out); children are nodes or text, or arrays of them.
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = value;
    else if (key === 'on') for (const [type, fn] of Object.entries(value)) node.addEventListener(type, fn);
    else if (key === 'dataset') Object.assign(node.dataset, value);
    else if (key in node && typeof value !== 'string') node[key] = value;
    else node.setAttribute(key, value === true ? '' : String(value));
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

export function clear(node) {
  node.replaceChildren();
  return node;
}

// An ISO time in the user's locale, medium date and short time; other text as it came.
export function formatTime(iso) {
  if (!iso) return '';
  const date = new Date(iso);
  if (Number.isNaN(date.getTime())) return iso;
  return date.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
}

// One status line: shows text with its state (working, ok, done, warn, error: data-state, which
// the style sheet colours), or hides the line when there is no text.
export function say(node, text, state = '') {
  node.textContent = text || '';
  node.dataset.state = text ? state : '';
  node.hidden = !text;
}

// The attributes of an element that acts as a button without being one (a line of a list that
// opens its record), for el: reached by Tab, announced as a button, run by a click, Enter or
// Space. Space on a control inside it (a check box) stays that control's.
export function actsAsButton(action) {
  return {
    role: 'button',
    tabindex: '0',
    on: {
      click: () => action(),
      keydown: (ev) => {
        if (ev.key === 'Enter') {
          action();
        } else if (ev.key === ' ' && ev.target === ev.currentTarget) {
          ev.preventDefault();
          action();
        }
      },
    },
  };
}
