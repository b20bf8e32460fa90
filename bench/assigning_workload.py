"""The workload of bench_assignments.py: a loop of plain assignments around a call per row, the
shape of code whose assignments a user wants to see."""

ROWS = [(index % 7 + 1, index % 5) for index in range(20000)]


def line_total(price, quantity):
    amount = price * quantity
    return amount


def accumulate(rows):
    total = 0
    count = 0
    for row in rows:
        price = row[0]
        quantity = row[1]
        line = line_total(price, quantity)
        total = total + line
        count += 1
    return total, count


def work():
    return accumulate(ROWS)
