// Runs in the shell's own script world, so nothing the page defines can shadow or read it,
// and only in documents of the exact origin: a document anywhere else has no handler to post
// to and no hook that native deliveries could reach.
(() => {
  const own = "velmora://localhost";
  if (location.href.slice(0, own.length + 1) !== own + "/") return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmora;
  if (!handler) return;
  // Filled in by the shell when it injects this script; proves the sender to native code.
  const token = "__VELMORA_BRIDGE_TOKEN__";
  // Names this document: native code binds calls and deliveries to it, so data meant for a
  // document that has gone never lands in the next one.
  const documentId = Array.from(crypto.getRandomValues(new Uint8Array(8)), (b) => b.toString(16).padStart(2, "0")).join("");
  const maxMessage = 16 * 1024 * 1024;
  const post = handler.postMessage.bind(handler);
  const target = document;
  const send = (type, detail) => target.dispatchEvent(new CustomEvent(type, { detail }));

  // Only strings cross between script worlds; the page world rebuilds values from them. A
  // long text comes and goes on its own ("-text"), right after an event naming its call
  // ("-seq"), so neither side copies it to split off or join on the number.
  const longText = 1024;
  const sendText = (type, seq, text) => {
    if (text.length <= longText) return send(type, seq + " " + text);
    send(type + "-seq", seq);
    send(type + "-text", text);
  };
  target.addEventListener("velmora-call", (event) => {
    const text = event.detail;
    if (typeof text !== "string") return;
    const space = text.indexOf(" ");
    call(text.slice(0, space), text.slice(space + 1));
  });
  let callSeq = null;
  target.addEventListener("velmora-call-seq", (event) => {
    callSeq = event.detail;
  });
  target.addEventListener("velmora-call-text", (event) => {
    const seq = callSeq;
    callSeq = null;
    if (typeof seq === "string" && typeof event.detail === "string") call(seq, event.detail);
  });
  function call(seq, message) {
    const settle = (reply) => sendText("velmora-reply", seq, reply);
    if (message.length > maxMessage) {
      settle(JSON.stringify({ ok: false, value: "the message is too large" }));
      return;
    }
    // Native code answers with the reply's message text, so the envelope arrives as the
    // rejection; anything else is a failure of the transport itself.
    const failed = (error) => settle(JSON.stringify({ ok: false, value: String(error) }));
    // The envelope's opening is fixed by native code; the page world parses the whole once.
    post(token + documentId + message).then(failed, (error) => {
      const text = typeof error === "string" ? error : error && error.message;
      if (typeof text === "string" && (text.startsWith('{"ok":true,"value":') || text.startsWith('{"ok":false,"value":'))) return settle(text);
      failed(error);
    });
  }

  const acks = new Map();
  let nextAck = 1;
  target.addEventListener("velmora-ack", (event) => {
    const done = acks.get(event.detail);
    if (!done) return;
    acks.delete(event.detail);
    done();
  });
  // One delivery into the page world; settles once the page has taken it. A long message
  // crosses on its own, as long texts do, so that no side copies it to join or split it.
  const deliver = (doc, kind, id, data) => {
    if (doc !== documentId) return undefined;
    const ack = String(nextAck++);
    return new Promise((resolve) => {
      acks.set(ack, resolve);
      const head = ack + " " + kind + " " + id;
      if (data.length <= longText) return send("velmora-deliver", head + " " + data);
      send("velmora-deliver-head", head);
      send("velmora-deliver-data", data);
    });
  };
  const hooks = Object.freeze({
    message: (doc, id, message) => deliver(doc, "m", id, message),
    text: (doc, id, text, last) => deliver(doc, "t" + last, id, text),
    base64: (doc, id, data) => deliver(doc, "b", id, data),
    // Several messages in one call, in order: [kind, id, data, last] each.
    batch: (doc, list) => {
      if (doc !== documentId || !Array.isArray(list)) return undefined;
      return Promise.all(list.map(([kind, id, data, last]) => deliver(doc, kind === "t" ? "t" + last : kind, id, data)));
    },
  });
  Object.defineProperty(window, "__VELMORA_BYTES__", { value: hooks, writable: false, configurable: false });
})();
