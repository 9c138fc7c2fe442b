// The shell's bridge, installed before any page script runs
// (kestrix-gui/src/shell/bridge.js); see backend.js.
interface KestrixBridge {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
}

interface Window {
  readonly kestrix: KestrixBridge;
}
