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

// Runs redraw, which replaces what container shows, and puts the keyboard back where it was
// inside it: on the element with the same id, else at the same place of the line with the same
// data-id (a record's line, a to-do's button), else at the same place in the container. The
// container's own scrolling stays as it was.
export function redrawKeepingFocus(container, redraw) {
  const active = document.activeElement;
  const inside = active instanceof HTMLElement && active !== container && container.contains(active);
  let find = () => null;
  if (inside && active.id) {
    const id = active.id;
    find = () => document.getElementById(id);
  } else if (inside) {
    const line = active.closest('[data-id]');
    const lineId = line && line !== container && container.contains(line) ? line.dataset.id : null;
    const root = lineId === null ? container : line;
    const path = pathFrom(root, active);
    const tag = active.tagName;
    find = () => {
      const start = lineId === null ? container : container.querySelector(`[data-id="${CSS.escape(lineId)}"]`);
      const node = start && path ? nodeAt(start, path) : null;
      if (node && node.tagName === tag) return node;
      return start && start !== container ? start : null;
    };
  }
  const top = container.scrollTop;
  redraw();
  container.scrollTop = top;
  // Only a keyboard that the redrawing dropped (to the page's body) is put back.
  const now = document.activeElement;
  if (!inside || (now && now !== document.body)) return;
  const target = find();
  if (target && typeof target.focus === 'function') target.focus({ preventScroll: true });
}

// The child indexes that lead from root down to node; null when node is not below root.
function pathFrom(root, node) {
  const path = [];
  for (let at = node; at !== root; at = at.parentElement) {
    if (!at || !at.parentElement) return null;
    path.unshift([...at.parentElement.children].indexOf(at));
  }
  return path;
}

function nodeAt(root, path) {
  let node = root;
  for (const index of path) {
    node = node.children[index];
    if (!node) return null;
  }
  return node;
}
