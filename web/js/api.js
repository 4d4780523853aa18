// Requests to the server's API with this browser's client id. The id is made once,
// kept in localStorage and sent as X-Client-Id, or as `c` on plain links (files,
// covers) that the browser opens without custom headers.

const ID_KEY = 'velunor.client-id';
const ID_PATTERN = /^[A-Za-z0-9-]{8,64}$/;
let memoryId = '';

function newId() {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

export function clientId() {
  let id = '';
  try {
    id = localStorage.getItem(ID_KEY) || '';
  } catch {
    id = memoryId;
  }
  if (!ID_PATTERN.test(id)) {
    id = newId();
    memoryId = id;
    try {
      localStorage.setItem(ID_KEY, id);
    } catch {
      /* private windows may refuse storage: the id lasts for this page */
    }
  }
  return id;
}

/** A failed request with the server's German sentence (or one of ours). */
export class ApiError extends Error {
  constructor(message, status) {
    super(message);
    this.status = status;
  }
  get busy() {
    return this.status === 429;
  }
  /** The person stopped the request (an upload's „Abbrechen“). */
  get aborted() {
    return this.name === 'AbortError';
  }
}

function messageFor(status, body) {
  if (body && typeof body.error === 'string' && body.error) return body.error;
  if (status === 413) return 'Die Datei ist zu groß.';
  if (status === 422) return 'Die Anfrage war unvollständig.';
  if (status === 404) return 'Nicht gefunden.';
  if (status >= 500) return 'Der Server hat einen Fehler gemeldet – bitte erneut versuchen.';
  return `Anfrage fehlgeschlagen (${status}).`;
}

function query(params) {
  const search = new URLSearchParams();
  for (const [key, value] of Object.entries(params || {})) {
    if (value !== undefined && value !== null) search.set(key, String(value));
  }
  const text = search.toString();
  return text ? `?${text}` : '';
}

/** Calls the API; answers the parsed JSON or throws ApiError. */
export async function api(method, path, { json, form, params } = {}) {
  const headers = { 'X-Client-Id': clientId() };
  let body;
  if (json !== undefined) {
    headers['Content-Type'] = 'application/json';
    body = JSON.stringify(json);
  } else if (form) {
    body = form;
  }
  let response;
  try {
    response = await fetch(path + query(params), { method, headers, body, cache: 'no-store' });
  } catch {
    throw new ApiError('Keine Verbindung zum Server.', 0);
  }
  return answerOf(response);
}

/** The JSON of an answer; an error status becomes an ApiError with its German text. */
async function answerOf(response) {
  let data = null;
  try {
    data = await response.json();
  } catch {
    data = null;
  }
  if (!response.ok) throw new ApiError(messageFor(response.status, data), response.status);
  return data;
}

/**
 * GET of a polled list with the tag of the last answer, as `If-None-Match` and as
 * `since`: null when nothing changed (304, no body), else { tag, data } with the whole
 * list (no tag yet) or the changes after the tag.
 */
export async function poll(path, tag) {
  const headers = { 'X-Client-Id': clientId() };
  if (tag) headers['If-None-Match'] = `"${tag}"`;
  let response;
  try {
    // no-store: the browser adds no validators of its own and hands the 304 through.
    response = await fetch(path + query({ since: tag || undefined }), { headers, cache: 'no-store' });
  } catch {
    throw new ApiError('Keine Verbindung zum Server.', 0);
  }
  if (response.status === 304) {
    // Its empty body is read all the same: a body left unread ends as an aborted request.
    await response.arrayBuffer().catch(() => null);
    return null;
  }
  const data = await answerOf(response);
  const etag = response.headers.get('ETag') || '';
  return { tag: etag.replace(/^W\//, '').replace(/^"|"$/g, ''), data };
}

/** A plain link for the browser to open, carrying the client id as `c`. */
export function link(path, params = {}) {
  return path + query({ ...params, c: clientId() });
}

/**
 * Sends a multipart form and reports upload progress: `onProgress(share, { loaded,
 * total })` with the share 0..1 and the bytes of the request body. fetch cannot tell
 * how much of a request body has left, so uploads go through XMLHttpRequest.
 * `signal` (an AbortSignal) stops the upload at once; the promise then rejects with
 * an ApiError whose `aborted` is true, so that callers tell a cancel from a failure.
 */
export function upload(path, form, onProgress, { signal } = {}) {
  return new Promise((resolve, reject) => {
    const aborted = () => {
      const error = new ApiError('Hochladen abgebrochen.', 0);
      error.name = 'AbortError';
      return error;
    };
    if (signal?.aborted) {
      reject(aborted());
      return;
    }
    const xhr = new XMLHttpRequest();
    xhr.open('POST', path);
    xhr.setRequestHeader('X-Client-Id', clientId());
    xhr.responseType = 'text';
    xhr.upload.addEventListener('progress', (event) => {
      if (event.lengthComputable && onProgress) onProgress(event.loaded / event.total, { loaded: event.loaded, total: event.total });
    });
    const stop = () => xhr.abort();
    signal?.addEventListener('abort', stop, { once: true });
    const settle = (action) => {
      signal?.removeEventListener('abort', stop);
      action();
    };
    xhr.addEventListener('load', () => settle(() => {
      let data = null;
      try {
        data = JSON.parse(xhr.responseText);
      } catch {
        data = null;
      }
      if (xhr.status >= 200 && xhr.status < 300) resolve(data);
      else reject(new ApiError(messageFor(xhr.status, data), xhr.status));
    }));
    xhr.addEventListener('error', () => settle(() => reject(new ApiError('Keine Verbindung zum Server.', 0))));
    xhr.addEventListener('abort', () => settle(() => reject(aborted())));
    xhr.send(form);
  });
}
