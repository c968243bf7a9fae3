# Outside the app's root_dir: the check must not look here.
import sqlite3

sqlite3.connect("seed.db").execute("select 1")
app.run(port=9000)
