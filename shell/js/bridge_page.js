// The page world's side of the bridge: `__VELMORA_INVOKE__` for calls, and channel deliveries
// handed on to the page's hub. The token and the native handler stay in the shell's own world.
(() => {
  const own = "velmora://localhost";
  if (location.href.slice(0, own.length + 1) !== own + "/" || window.__VELMORA_INVOKE__) return;
  const target = document;
  const send = (type, detail) => target.dispatchEvent(new CustomEvent(type, { detail }));
  const pending = new Map();
  let nextCall = 1;
  // A long text crosses on its own ("-text"), right after an event naming its call ("-seq"):
  // joined to the number, it would be copied whole on each side before it could be read.
  const longText = 1024;
  const sendText = (type, seq, text) => {
    if (text.length <= longText) return send(type, seq + " " + text);
    send(type + "-seq", seq);
    send(type + "-text", text);
  };
  const settleReply = (seq, reply) => {
    const settle = pending.get(seq);
    if (!settle) return;
    pending.delete(seq);
    settle(reply);
  };
  target.addEventListener("velmora-reply", (event) => {
    const text = event.detail;
    if (typeof text !== "string") return;
    const space = text.indexOf(" ");
    settleReply(text.slice(0, space), text.slice(space + 1));
  });
  let replySeq = null;
  target.addEventListener("velmora-reply-seq", (event) => {
    replySeq = event.detail;
  });
  target.addEventListener("velmora-reply-text", (event) => {
    const seq = replySeq;
    replySeq = null;
    if (typeof seq === "string" && typeof event.detail === "string") settleReply(seq, event.detail);
  });
  // Answers native code gave ahead of a later call, by command and handle: a send or a body
  // that came whole with the answer before it. That call is then answered here and never
  // crosses. The entries' one shape is described in shell/src/plugins/http/early_answers.hpp.
  const ahead = new Map();
  const withdraws = (entry, cmd, rid) => {
    const withdraw = entry.withdraw;
    return !!withdraw && withdraw.cmd === cmd && Array.isArray(withdraw.rids) && withdraw.rids.includes(rid);
  };
  // Calls in flight by the handle they name, each with the commands sent since with that handle:
  // a cancel that leaves before an answer is here withdraws what that answer gives ahead.
  const inFlight = new Map();
  const track = (rid) => {
    const since = [];
    if (!inFlight.has(rid)) inFlight.set(rid, new Set());
    inFlight.get(rid).add(since);
    return () => {
      const calls = inFlight.get(rid);
      calls.delete(since);
      if (calls.size === 0) inFlight.delete(rid);
      return since;
    };
  };
  const keepAhead = (entry, rid, since) => {
    if (!entry || typeof entry.cmd !== "string" || typeof entry.rid !== "number" || !Array.isArray(entry.messages)) return;
    if (since.some((cmd) => withdraws(entry, cmd, rid))) return;
    ahead.set(entry.cmd + " " + entry.rid, entry);
  };
  const answerAhead = (cmd, args) => {
    if (!args || typeof args.rid !== "number") return undefined;
    for (const since of inFlight.get(args.rid) ?? []) since.push(cmd);
    if (ahead.size === 0) return undefined;
    const key = cmd + " " + args.rid;
    const entry = ahead.get(key);
    if (!entry) {
      for (const [other, kept] of ahead) {
        if (withdraws(kept, cmd, args.rid)) ahead.delete(other);
      }
      return undefined;
    }
    // Checked as native code would: anything else goes there and is refused there.
    let id;
    // Only an answer with nothing to deliver may name no channel.
    if (entry.channel !== undefined || entry.messages.length > 0) {
      const given = args[entry.channel];
      const form = given && typeof given.toJSON === "function" ? given.toJSON() : given;
      id = form && form.__channel;
      if (!Number.isSafeInteger(id) || id < 0) return undefined;
    }
    ahead.delete(key);
    // A send answered here may carry the read of its body ahead in turn.
    keepAhead(entry.ahead, args.rid, []);
    return Promise.resolve().then(() => {
      const hub = window.__VELMORA_CHANNEL__;
      for (const [encoding, data, last] of id === undefined ? [] : entry.messages) {
        try {
          if (hub) hub.deliver(id, aheadBytes(encoding, data, last));
        } catch {
          // As for a delivery: the page's handler failing is the page's affair.
        }
      }
      return entry.value;
    });
  };
  const invoke = (cmd, args) => {
    const early = answerAhead(String(cmd), args);
    if (early) return early;
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(String(error));
    }
    const seq = String(nextCall++);
    const rid = args && typeof args.rid === "number" ? args.rid : undefined;
    const untrack = rid === undefined ? () => [] : track(rid);
    return new Promise((resolve, reject) => {
      pending.set(seq, (reply) => {
        const since = untrack();
        let answer;
        try {
          answer = JSON.parse(reply);
        } catch (error) {
          return reject(String(error));
        }
        if (answer.ok) {
          // A fetch names no handle yet: nothing since could have withdrawn its send's answer.
          keepAhead(answer.ahead, rid, since);
          resolve(answer.value);
        } else reject(answer.value);
      });
      sendText("velmora-call", seq, message);
    });
  };
  Object.defineProperty(window, "__VELMORA_INVOKE__", { value: invoke, writable: false, configurable: false });

  // Binary messages arrive as printable ASCII with the last byte apart, or as base64; each
  // becomes one Uint8Array for the page's channel hub.
  const fromBase64 = typeof Uint8Array.fromBase64 === "function"
    ? (data) => Uint8Array.fromBase64(data)
    : (data) => {
        const binary = atob(data);
        const bytes = new Uint8Array(binary.length);
        for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
        return bytes;
      };
  const encoder = new TextEncoder();
  const aheadBytes = (encoding, data, last) => {
    const payload = encoding === "b" ? fromBase64(data) : encoder.encode(data);
    const message = new Uint8Array(payload.length + 1);
    message.set(payload);
    message[payload.length] = last;
    return message;
  };
  const decode = (kind, data) => {
    if (kind === "m") return data;
    if (kind === "b") return fromBase64(data);
    const message = new Uint8Array(data.length + 1);
    encoder.encodeInto(data, message);
    message[data.length] = Number(kind.slice(1));
    return message;
  };
  // The hub's promise, when it gives one, is what native code waits for before it counts the
  // message as taken.
  const take = (ack, kind, id, data) => {
    const done = () => send("velmora-ack", ack);
    let taken;
    try {
      const hub = window.__VELMORA_CHANNEL__;
      taken = hub ? hub.deliver(Number(id), decode(kind, data)) : undefined;
    } catch {
      taken = undefined;
    }
    Promise.resolve(taken).then(done, done);
  };
  target.addEventListener("velmora-deliver", (event) => {
    const text = event.detail;
    if (typeof text !== "string") return;
    const [ack, kind, id] = text.split(" ", 3);
    take(ack, kind, id, text.slice(ack.length + kind.length + id.length + 3));
  });
  // A long message comes as its head, then its data alone.
  let deliverHead = null;
  target.addEventListener("velmora-deliver-head", (event) => {
    deliverHead = event.detail;
  });
  target.addEventListener("velmora-deliver-data", (event) => {
    const head = deliverHead;
    deliverHead = null;
    if (typeof head !== "string" || typeof event.detail !== "string") return;
    const [ack, kind, id] = head.split(" ", 3);
    take(ack, kind, id, event.detail);
  });
})();
