// One polled list kept in step with the server at little cost: the last tag goes out
// with every poll, the server answers 304 when nothing changed or only the items that
// changed (with the ids that left and, when it moved, the order), and the list is
// merged here. Items that did not change keep their objects, so a renderer can tell
// them apart by the set of changed ids as well as by identity.

import { poll } from './api.js';

/**
 * listSync('/api/downloads').fetch() answers null when nothing changed (then there is
 * nothing to render), else { items, changed }: the whole list in queue order and the
 * ids of the items that are new or changed since the last answer.
 */
export function listSync(path) {
  let tag = '';
  let items = [];

  function merge(data) {
    if (Array.isArray(data) || data.full) {
      items = Array.isArray(data) ? data : data.changed;
      return new Set(items.map((item) => item.id));
    }
    const byId = new Map(items.map((item) => [item.id, item]));
    for (const id of data.removed || []) byId.delete(id);
    const changed = new Set();
    for (const item of data.changed) {
      byId.set(item.id, item);
      changed.add(item.id);
    }
    const order = data.order || items.map((item) => item.id).filter((id) => byId.has(id));
    if (order.length !== byId.size || order.some((id) => !byId.has(id))) {
      // A list that does not add up: the next poll asks for all of it.
      tag = '';
    }
    items = order.filter((id) => byId.has(id)).map((id) => byId.get(id));
    return changed;
  }

  return {
    async fetch() {
      const answer = await poll(path, tag);
      if (!answer) return null;
      tag = answer.tag;
      const changed = merge(answer.data || []);
      return { items, changed };
    },
  };
}
