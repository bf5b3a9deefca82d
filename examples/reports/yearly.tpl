[template]
name=Yearly summary
kind=report
period=year

[columns]
account=Account
total=Total for the year
