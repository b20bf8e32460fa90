"""A small order pipeline, recorded end to end by the monitor tests: a generator parses the orders
and is told to stop by an exception thrown into it, reservations that fail raise an exception that
their caller catches, an auditor thread checks the result, and the exit status says whether every
order was served."""

import sys
import threading

STOCK = {"apple": 3, "pear": 1, "leek": 5}


class OutOfStock(Exception):
    pass


def parse(lines):
    for line in lines:
        name, _, count = line.partition(":")
        try:
            yield name, int(count)
        except OutOfStock as error:
            print(f"parser stopped at {error}")
            return


def reserve(name, count):
    if STOCK.get(name, 0) < count:
        raise OutOfStock(f"{name} x{count}")
    STOCK[name] -= count
    return count


def try_reserve(name, count):
    try:
        return reserve(name, count)
    except OutOfStock:
        return 0


def handle(order):
    name, count = order
    return try_reserve(name, count)


def audit(reserved, report):
    report.append(sum(reserved))


def main(lines):
    reserved = []
    parser = parse(lines)
    for name, count in parser:
        got = handle((name, count))
        if got == 0:
            try:
                parser.throw(OutOfStock(name))
            except StopIteration:
                break
        reserved.append(got)
    report = []
    auditor = threading.Thread(target=audit, args=(reserved, report), name="auditor")
    auditor.start()
    auditor.join()
    print(f"reserved {reserved}, total {report[0]}, left {STOCK}")
    return len(reserved) == len(lines)


if __name__ == "__main__":
    sys.exit(0 if main(["apple:2", "leek:1", "pear:4", "apple:1"]) else 3)
