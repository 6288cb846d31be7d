// The workbench's keyboard shortcuts. They use Ctrl+Shift (and Ctrl+PageUp /
// Ctrl+PageDown, as terminal programs do for tabs) so that a terminal keeps
// every key a program reads: Ctrl-C, Ctrl-S, arrows, Alt combinations.

export type Action =
  | "new-tab"
  | "close-tab"
  | "next-tab"
  | "prev-tab"
  | "move-tab-left"
  | "move-tab-right"
  | "rename-tab"
  | "focus-terminal"
  | "focus-tree"
  | "focus-editor"
  | "save";

export type Place = "terminal" | "tree" | "editor" | "other";

interface KeyLike {
  type?: string;
  key: string;
  code?: string;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  metaKey: boolean;
}

/** The action a key press stands for where it was pressed, if any. */
export function actionOf(e: KeyLike, place: Place): Action | null {
  if (e.altKey || e.metaKey || !e.ctrlKey) return null;
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  if (e.shiftKey) {
    switch (key) {
      case "t":
        return "new-tab";
      case "w":
        return "close-tab";
      case "r":
        return "rename-tab";
      case "PageUp":
        return "move-tab-left";
      case "PageDown":
        return "move-tab-right";
      case "s":
        return "save";
    }
    switch (e.code) {
      case "Digit1":
        return "focus-terminal";
      case "Digit2":
        return "focus-tree";
      case "Digit3":
        return "focus-editor";
    }
    return null;
  }
  if (key === "PageDown") return "next-tab";
  if (key === "PageUp") return "prev-tab";
  // Plain Ctrl+S belongs to the program in a terminal (flow control).
  if (key === "s" && place === "editor") return "save";
  return null;
}

/** Whether the workbench takes this key away from the terminal. */
export function isWorkbenchShortcut(e: KeyLike, place: Place): boolean {
  return actionOf(e, place) !== null;
}
