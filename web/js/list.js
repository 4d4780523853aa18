// A keyed list renderer: each item keeps its element across renders, so a poll
// updates rows in place and focus, scroll position and open menus survive.
//
// A poll of a long queue changes a few rows at most, so a render does no DOM work
// for an item equal to the one its element last showed (given `same`), and moves
// elements only when the order really changed, as few as keep the rest in place:
// every insertBefore drops focus inside the moved row and dirties layout.

/**
 * Renders `items` into `container`, which holds nothing else. `same(before, now)`
 * says that an item needs no update; without it every item is updated on every
 * render (for items that change in place). The returned `render(items, changed)`
 * takes an optional set of keys as a hint: a key outside it keeps its element as
 * it is without a comparison.
 */
export function keyedList(container, { key, create, update, same = null }) {
  const nodes = new Map();
  const shown = new WeakMap();

  function render(items, changed = null) {
    const wanted = new Array(items.length);
    const seen = new Set();
    items.forEach((item, index) => {
      const id = key(item);
      seen.add(id);
      let node = nodes.get(id);
      const fresh = !node;
      if (fresh) {
        node = create(item);
        nodes.set(id, node);
      }
      wanted[index] = node;
      if (!fresh && same) {
        if (changed && !changed.has(id) && shown.has(node)) return;
        if (same(shown.get(node), item)) {
          shown.set(node, item);
          return;
        }
      }
      shown.set(node, item);
      update(node, item, index, items.length);
    });
    for (const [id, node] of nodes) {
      if (!seen.has(id)) {
        node.remove();
        nodes.delete(id);
      }
    }
    arrange(container, wanted);
  }
  render.node = (id) => nodes.get(id);
  return render;
}

/**
 * Puts `wanted` in order as the container's children. Elements that already stand
 * in a longest increasing run of the old order stay; only the others move.
 */
function arrange(container, wanted) {
  const current = Array.from(container.children);
  if (current.length === wanted.length && current.every((node, i) => node === wanted[i])) return;
  const oldIndex = new Map(current.map((node, i) => [node, i]));
  const keep = new Set(longestRun(wanted.map((node) => oldIndex.get(node) ?? -1)).map((i) => wanted[i]));
  let next = null;
  for (let i = wanted.length - 1; i >= 0; i -= 1) {
    const node = wanted[i];
    if (!keep.has(node) && (node.parentNode !== container || node.nextElementSibling !== next)) container.insertBefore(node, next);
    next = node;
  }
}

/** Indexes into `values` of a longest strictly increasing run, ignoring negatives (new rows). */
function longestRun(values) {
  const tails = [];
  const previous = new Array(values.length).fill(-1);
  for (let i = 0; i < values.length; i += 1) {
    const v = values[i];
    if (v < 0) continue;
    let lo = 0;
    let hi = tails.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (values[tails[mid]] < v) lo = mid + 1;
      else hi = mid;
    }
    if (lo > 0) previous[i] = tails[lo - 1];
    tails[lo] = i;
  }
  const run = [];
  for (let i = tails.length ? tails[tails.length - 1] : -1; i >= 0; i = previous[i]) run.push(i);
  return run.reverse();
}
