"""The shop's data: a fixed catalogue."""

ITEMS = {1: {"name": "kettle", "price": 30}, 2: {"name": "teapot", "price": 25}}


def find(number):
    return ITEMS.get(number)


def add(name, price):
    number = max(ITEMS) + 1
    ITEMS[number] = {"name": name, "price": price}
    return number


def total_price():
    return sum(item["price"] for item in ITEMS.values())
