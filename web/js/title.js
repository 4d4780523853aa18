// The tab's title tells running work at a glance, also from another tab:
// "(2) 45 % · Velunor" for two running items at 45 % together, and the view's own
// title when nothing runs.

let plain = document.title;
const running = new Map();

function show() {
  const percents = [...running.values()].flat();
  let text = plain;
  if (percents.length) {
    const sum = percents.reduce((total, value) => total + Math.max(0, Math.min(100, Number(value) || 0)), 0);
    // Rounded down: a tab never claims 100 % for work that still runs.
    text = `(${percents.length}) ${Math.floor(sum / percents.length)} % · Velunor`;
  }
  if (document.title !== text) document.title = text;
}

/** The title of the current view, shown whenever nothing runs. */
export function setPlainTitle(text) {
  plain = text;
  show();
}

/** The progress (0 to 100) of each item of one list that runs right now. */
export function reportRunning(list, percents) {
  running.set(list, percents);
  show();
}
