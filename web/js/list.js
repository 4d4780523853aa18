// A keyed list renderer: each item keeps its element across renders, so a poll
// updates rows in place and focus, scroll position and open menus survive. Elements
// move only when the order really changed.

export function keyedList(container, { key, create, update }) {
  const nodes = new Map();
  function render(items) {
    const seen = new Set();
    items.forEach((item, index) => {
      const id = key(item);
      seen.add(id);
      let node = nodes.get(id);
      if (!node) {
        node = create(item);
        nodes.set(id, node);
      }
      update(node, item, index, items.length);
      const at = container.children[index];
      if (at !== node) container.insertBefore(node, at || null);
    });
    for (const [id, node] of nodes) {
      if (!seen.has(id)) {
        node.remove();
        nodes.delete(id);
      }
    }
  }
  render.node = (id) => nodes.get(id);
  return render;
}
