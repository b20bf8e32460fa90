"""A small stock-keeping program: deliveries counted in a loop into a global, a closure that prices
lines with a running discount, and the audit on a thread of its own."""

import threading

MOVES = 0


def make_pricer(rate):
    discount = 0

    def price(amount):
        nonlocal discount
        discount = discount + 1
        return round(amount * rate - discount, 2)

    return price


def restock(stock, deliveries):
    global MOVES
    for item, count in deliveries:
        current = stock.get(item, 0)
        stock[item] = current + count
        MOVES = MOVES + 1
    return stock


def value(stock, prices):
    total = 0
    price = make_pricer(1.5)
    for item in sorted(stock):
        line = price(stock[item] * prices[item])
        total += line
    return total


def audit(stock, findings):
    for item, count in stock.items():
        if count > 3:
            findings.append(item)


def main():
    stock = restock({}, [("apple", 3), ("pear", 2), ("apple", 1)])
    worth = value(stock, {"apple": 2, "pear": 4})
    findings = []
    auditor = threading.Thread(target=audit, args=(stock, findings), name="auditor")
    auditor.start()
    auditor.join()
    print(f"stock {stock} worth {worth} after {MOVES} moves; audit: {findings}")


if __name__ == "__main__":
    main()
