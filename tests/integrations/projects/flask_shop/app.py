"""A small Flask application: a catalogue of items served as JSON."""

import threading

from flask import Flask, abort, jsonify, request

import stock

# Lets a test hold two requests in their views at once.
both_in_view = threading.Barrier(2, timeout=10)


def create_app(quib_config, testing=False):
    from quib.web import WSGIMiddleware

    app = Flask(__name__)
    app.testing = testing
    app.wsgi_app = WSGIMiddleware(app.wsgi_app, config=quib_config)

    @app.route("/items/", methods=["GET", "POST"])
    def item_list():
        if request.method == "POST":
            return jsonify(number=stock.add(request.form["name"], int(request.form["price"]))), 201
        return jsonify(items=sorted(stock.ITEMS), total=stock.total_price())

    @app.get("/items/<int:number>/")
    def item_detail(number):
        item = stock.find(number)
        if item is None:
            abort(404)
        return jsonify(item)

    @app.get("/boom/")
    def boom():
        raise RuntimeError("the kitchen is on fire")

    @app.get("/wait/<name>/")
    def wait(name):
        both_in_view.wait()
        return jsonify(name=stock.echo(name))

    return app
