// Drawing views into happy-dom against a mocked core: the bridge module's invoke is replaced
// by the handlers of `core`, and every call is recorded there.
import { h, options, render, type ComponentType } from "preact";
import { vi } from "vitest";

// Effects run right after each redraw instead of waiting for an animation frame.
(options as { requestAnimationFrame?: (cb: () => void) => void }).requestAnimationFrame = (cb) => queueMicrotask(cb);

export type Handler = (args: any) => unknown;

export interface MockCore {
  handlers: Record<string, Handler>;
  calls: { cmd: string; args: any }[];
}

export function newCore(): MockCore {
  return { handlers: {}, calls: [] };
}

/** What `vi.mock("../src/lib/bridge", ...)` returns: the real module with the core's invoke. */
export async function mockedBridge(core: MockCore, real: Record<string, unknown>) {
  return {
    ...real,
    invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
      core.calls.push({ cmd, args: structuredClone(args) });
      const fn = core.handlers[cmd];
      if (!fn) throw `Command ${cmd} not found`;
      try {
        const v = await fn(args);
        return v === undefined ? null : v;
      } catch (e) {
        throw typeof e === "string" ? e : String(e);
      }
    },
    listen: () => () => {},
    pickFolder: async () => null,
  };
}

export const callsOf = (core: MockCore, cmd: string) => core.calls.filter((c) => c.cmd === cmd);

/** Lets pending answers and redraws run; timers are fake in these tests. */
export async function settle(ms = 0) {
  for (let i = 0; i < 6; i++) await vi.advanceTimersByTimeAsync(i === 0 ? ms : 0);
}

export function mount<P>(view: ComponentType<P>, props: P) {
  const root = document.createElement("div");
  document.body.append(root);
  render(h(view as ComponentType<any>, props as any), root);
  const q = <T extends Element = HTMLElement>(sel: string) => {
    const el = root.querySelector<T>(sel) ?? document.querySelector<T>(sel);
    if (!el) throw new Error(`nothing matches ${sel}`);
    return el;
  };
  return {
    root,
    q,
    has: (sel: string) => root.querySelector(sel) !== null,
    text: () => root.textContent ?? "",
    click: async (sel: string) => { q<HTMLElement>(sel).click(); await settle(); },
    type: async (sel: string, value: string) => {
      const el = q<HTMLInputElement>(sel);
      el.value = value;
      el.dispatchEvent(new Event("input", { bubbles: true }));
      await settle();
    },
    choose: async (sel: string, value: string) => {
      const el = q<HTMLSelectElement>(sel);
      el.value = value;
      el.dispatchEvent(new Event("change", { bubbles: true }));
      await settle();
    },
    buttonByText: (label: string) => {
      const b = [...root.querySelectorAll("button")].find((x) => x.textContent?.trim() === label);
      if (!b) throw new Error(`no button "${label}"`);
      return b;
    },
    unmount: () => { render(null, root); root.remove(); },
  };
}
