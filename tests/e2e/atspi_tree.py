# Prints, as JSON, the accessibility tree (AT-SPI) of the application whose process
# id is the first argument (or, with --press NAME, clicks its button NAME, as a
# screen reader's user does): for each object its role, name, description, states,
# the key binding of its first action, its attributes, its text, and the names of
# the objects it is labelled by. Run with the system's Python, which has the AT-SPI bindings (python3-pyatspi),
# inside the D-Bus session of the application.
import json
import sys

import pyatspi


def node(acc, depth=0):
    out = {"role": acc.getRoleName(), "name": acc.name or "", "description": acc.description or ""}
    try:
        states = acc.getState()
        out["states"] = sorted(pyatspi.stateToString(s) for s in states.getStates())
    except Exception:
        out["states"] = []
    try:
        action = acc.queryAction()
        out["keys"] = action.getKeyBinding(0) if action.nActions > 0 else ""
    except (NotImplementedError, Exception):
        out["keys"] = ""
    try:
        out["attributes"] = dict(a.split(":", 1) for a in acc.getAttributes() if ":" in a)
    except Exception:
        out["attributes"] = {}
    labelled = []
    try:
        for relation in acc.getRelationSet():
            if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY:
                for i in range(relation.getNTargets()):
                    labelled.append(relation.getTarget(i).name or "")
    except Exception:
        pass
    out["labelled_by"] = labelled
    try:
        text = acc.queryText()
        out["text"] = text.getText(0, -1)
    except (NotImplementedError, Exception):
        pass
    if depth < 40:
        out["children"] = [node(acc.getChildAtIndex(i), depth + 1) for i in range(acc.childCount)
                           if acc.getChildAtIndex(i) is not None]
    return out


def press(acc, name):
    """Does the first action (a click) of the first showing push button named `name`."""
    if acc.getRoleName() == "push button" and acc.name == name:
        action = acc.queryAction()
        if action.nActions > 0:
            action.doAction(0)
            return True
    for i in range(acc.childCount):
        child = acc.getChildAtIndex(i)
        if child is not None and press(child, name):
            return True
    return False


def main():
    # atspi_tree.py PID [--press NAME]: the tree, or a click on the button NAME.
    pid = int(sys.argv[1])
    button = sys.argv[3] if len(sys.argv) > 3 and sys.argv[2] == "--press" else None
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is None:
            continue
        try:
            if app.get_process_id() != pid:
                continue
        except Exception:
            continue
        if button is not None:
            return 0 if press(app, button) else 4
        json.dump(node(app), sys.stdout, ensure_ascii=False)
        return 0
    return 3  # not (yet) on the bus


sys.exit(main())
