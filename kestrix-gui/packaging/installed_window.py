"""The installed window program opens its window with the page and closes
cleanly: the page and icons come from inside the program, so a program copied
out of a package must show them just as the build tree's does.

    /usr/bin/python3 -B installed_window.py <installed kestrix>
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from window_harness import Window, element_by_id, session_main, wait_for  # noqa: E402


def main():
    program = sys.argv[1]
    # An unreachable relay: the window must not depend on a network.
    w = Window(program, ["--remote", "ws://127.0.0.1:9/api/ws/l2"])
    try:
        w.find_window("Kestrix")
        if "Icon (32 x 32)" not in w.property("_NET_WM_ICON"):
            raise AssertionError("the window carries no 32 px icon")
        document = w.document()
        wait_for(lambda: element_by_id(document, "symbol-input"), 30, what="the page's symbol input")
        w.click(40, 19)
        w.key("ctrl+w")
        status = w.wait_exit(30)
        if status != 0:
            raise AssertionError(f"closing the window ended the program with {status}")
        print(f"{program}: window opened with its page and icon, closed with status 0")
    except BaseException:
        print("--- program output ---\n" + "\n".join(w.log()), file=sys.stderr)
        raise
    finally:
        w.close()


if __name__ == "__main__":
    session_main(main)
