(() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmora;
  if (!handler || window.__VELMORA_INVOKE__) return;
  const invoke = (cmd, args) => {
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(String(error));
    }
    return handler.postMessage(message).then((reply) => {
      const answer = JSON.parse(reply);
      if (answer.ok) return answer.value;
      throw answer.value;
    });
  };
  Object.defineProperty(window, "__VELMORA_INVOKE__", { value: invoke, writable: false, configurable: false });
})();
