(() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmora;
  if (!handler || window.__VELMORA_INVOKE__) return;
  // Filled in by the shell when it injects this script; proves the sender to native code.
  const token = "__VELMORA_BRIDGE_TOKEN__";
  const post = handler.postMessage.bind(handler);
  const invoke = (cmd, args) => {
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(String(error));
    }
    return post(token + message).then((reply) => {
      const answer = JSON.parse(reply);
      if (answer.ok) return answer.value;
      throw answer.value;
    });
  };
  Object.defineProperty(window, "__VELMORA_INVOKE__", { value: invoke, writable: false, configurable: false });

  // Binary channel messages arrive as text (see the window host): printable ASCII with the
  // last byte apart, or base64. Each becomes one Uint8Array for the page's channel hub.
  const fromBase64 = typeof Uint8Array.fromBase64 === "function"
    ? (data) => Uint8Array.fromBase64(data)
    : (data) => {
        const binary = atob(data);
        const bytes = new Uint8Array(binary.length);
        for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
        return bytes;
      };
  const encoder = new TextEncoder();
  // The hub's promise, when it gives one, is what native code waits for before it counts the
  // message as taken.
  const deliver = (id, bytes) => {
    const hub = window.__VELMORA_CHANNEL__;
    return hub ? hub.deliver(id, bytes) : undefined;
  };
  const bytes = Object.freeze({
    text(id, text, last) {
      const message = new Uint8Array(text.length + 1);
      encoder.encodeInto(text, message);
      message[text.length] = last;
      return deliver(id, message);
    },
    base64(id, data) {
      return deliver(id, fromBase64(data));
    },
  });
  Object.defineProperty(window, "__VELMORA_BYTES__", { value: bytes, writable: false, configurable: false });
})();
