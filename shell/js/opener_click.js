// Opens links meant for a new window, or clicked with Ctrl or Shift held, in the system's
// browser instead of inside the program's window. Runs after the page's own handlers, so a
// click the page has already handled is left alone.
(() => {
  "use strict";

  const OPENABLE_PROTOCOLS = ["http:", "https:", "mailto:", "tel:"];

  const findLink = (event) => {
    for (const target of event.composedPath()) {
      if (target && typeof target.nodeName === "string" && target.nodeName.toUpperCase() === "A") {
        return target;
      }
    }
    return null;
  };

  // An SVG link's href and target are animated values, not texts.
  const linkProperty = (link, name) =>
    typeof link[name] === "string" ? link[name] : link.getAttribute(name) || link.getAttribute("xlink:" + name);

  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) {
      return;
    }
    const link = findLink(event);
    if (!link) {
      return;
    }
    const href = linkProperty(link, "href");
    if (!href) {
      return;
    }
    if (linkProperty(link, "target") !== "_blank" && !event.ctrlKey && !event.shiftKey) {
      return;
    }
    let url;
    try {
      url = new URL(href, window.location.href);
    } catch {
      return;
    }
    if (!OPENABLE_PROTOCOLS.includes(url.protocol)) {
      return;
    }
    event.preventDefault();
    window.__VELMORA_INVOKE__("plugin:opener|open_url", { url: url.href });
  });
})();
